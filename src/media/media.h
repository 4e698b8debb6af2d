#pragma once
// src/media is this PC's media side for the window and the phone; so far its
// hardware figures (memory, disk, graphics card, the machine's description).
//
// Others may call: pc_stats.h.
