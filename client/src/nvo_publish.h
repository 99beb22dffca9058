// nvo_publish: the publisher's side of releases. Publish turns an app folder into the next
// signed release of its channel: it lists and hashes the folder's files (never the agent's
// own files nor user data), uploads only the contents the hub lacks, posts the signed
// manifest and records the folder as having that release installed.
//
// Runs on one thread without the folder lock; the application may be running.
#pragma once

#include <string>

#include "nvo_config.h"
#include "nvo_hub.h"
#include "std_json.h"

// The publisher's hub with the admin bearer token: every hub call of publishing and of the
// admin commands goes through it.
THub AdminHub(const TAdminConfig& a);

// Publishes DIR and returns {"app", "channel", "seq", "version", "files", "uploaded",
// "uploadedBytes", "packs"}. An empty CHANNEL keeps the configured one; an empty VERSION
// becomes the local time "yyyy.mm.dd-hhnnss". Raises on every failure; the release exists
// only when the last hub call succeeded.
TJson Publish(const std::string& dir, const std::string& channel, const std::string& version);

// Appends the "/" path, relative to ROOT, of every regular file below the folder REL of
// ROOT (REL empty for ROOT itself). Links and other special entries are skipped and
// logged; a folder that cannot be listed adds nothing.
void ScanFiles(const std::string& root, const std::string& rel, TStringArray& list);
