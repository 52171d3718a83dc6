// Builds the precompiled header set that the daemon's libraries reuse.
