// File helpers of the hub's home folder: atomic JSON documents.

import { writeFileSync, renameSync, readFileSync, mkdirSync, openSync, fsyncSync, closeSync } from 'node:fs';
import { dirname } from 'node:path';

// Writes via a temporary file and a rename, so a crash leaves the old or the new file.
export function writeAtomic(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  const tmp = `${path}.tmp-${process.pid}`;
  writeFileSync(tmp, data);
  const fd = openSync(tmp, 'r');
  try {
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(tmp, path);
}

export function writeJsonAtomic(path, value) {
  writeAtomic(path, JSON.stringify(value, null, 1));
}

// The parsed document, or `fallback` when the file does not exist.
export function readJsonFile(path, fallback) {
  let text;
  try {
    text = readFileSync(path, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return fallback;
    throw err;
  }
  return JSON.parse(text);
}
