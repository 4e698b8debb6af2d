// The precompiled-header donors need one source; this is it.
