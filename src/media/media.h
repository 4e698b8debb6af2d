#pragma once
// src/media is this PC's media side for the window and the phone: its
// hardware figures (memory, disk, graphics card, the machine's description),
// the user's ComfyUI install with the machine figures the phone's media
// feature shows, the watchers that follow ComfyUI's jobs, the window's
// offline voices (voices.h) and the transcription of uploaded videos
// (transcribe.h).
//
// Others may call: pc_stats.h, comfy.h, comfy_watch.h, voices.h, transcribe.h.
