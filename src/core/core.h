#pragma once
// src/core is the floor every other folder stands on: the shared state of the
// running program and its stored files, the run time, the one HTTP client,
// logging and crash handling, and small pure helpers. It includes nothing of
// the other folders except src/platform.
//
// Others may call any header here; each is small and stands alone, so include
// the one you need rather than this file:
//   state.h        the running program's shared state (settings, identity,
//                  devices, logs) reached by every handler and task
//   store.h        this program's stored files: load-change-save under one lock
//                  per file, the ".bad" copy, failures returned to the caller
//   settings.h, identity.h, devices.h, records.h, ai_accounts.h
//                  the stores and records themselves
//   runtime.h, async.h   the asynchronous run time and the blocking pool
//   http_client.h  every outgoing HTTP request
//   log.h, crash.h the data folder, the file log, the crash guard
//   services.h     outside services' addresses and the program's timings
//   clock.h        the clock the program reads (tests may move it)
//   local_call.h   the per-run secret that marks this program's own calls
//   json_fields.h, strict_json.h, fast_json.h
//                  reading outside JSON, strict stores, large files of others
//   sqlite_reader.h other programs' SQLite databases, read-only
//   text.h, text_utils.h, utf8.h, base64.h, rfc3339.h, codes.h, totp.h, qr.h
//                  pure helpers
