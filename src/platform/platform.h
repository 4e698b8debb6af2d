#pragma once
// src/platform is what this program needs of the operating system, behind
// interfaces of our own: files and folders (the only place with the system's
// file calls), child processes, the one-copy lock, the window (a page served on
// loopback to the user's browser), the tray, start with login and keeping the
// program running, the opener, and HTTP connection plumbing on Boost.Beast.
// Where this system has no counterpart of a desktop facility, the header says
// what stands in for it. Nothing here includes any other folder of ours.
//
// Others may call any header here; include the one you need:
//   files.h        reads, ranged and tail reads, walks, replace_file, appends
//   folders.h, system.h   the user's folders, environment, small system facts
//   process.h, process_control.h   child programs and long-lived starts
//   instance.h     one running copy per user, and asking it to show its window
//   shell.h, web_shell.h   the window, the tray and the run loop
//   autostart.h, keep_running.h   start with login; the scheduler's task
//   opener.h       open an address in the default browser
//   desktop.h      other programs' windows, input and clipboard (nothing to
//                  drive here; simulated_desktop.h stands in for tests)
//   url_text.h     percent-encoded addresses and forms
//   http_connection.h, memory_stream.h, socket_watchdog.h
//                  one HTTP/1.1 connection with deadlines, its in-memory test
//                  stream, and socket deadlines (heavy: Beast)
