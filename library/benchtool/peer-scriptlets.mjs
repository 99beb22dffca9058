// node peer-scriptlets.mjs WORK/resources-ghostery.json > scriptlets.json
//
// Turns the scriptlets that the peers' harness prepared from the packaged resources (its
// make-resources.mjs output) into this library's resource records, so that
// `sievra-bench --hosts` builds the same script texts as the peers: "*.fn" entries as
// fn/javascript, the others as application/javascript, with their dependencies.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const records = input.scriptlets.map((s) => ({
  name: s.name,
  aliases: s.aliases ?? [],
  kind: { mime: s.name.endsWith('.fn') ? 'fn/javascript' : 'application/javascript' },
  content: Buffer.from(s.body, 'utf8').toString('base64'),
  dependencies: s.dependencies ?? [],
}));
process.stdout.write(JSON.stringify(records));
