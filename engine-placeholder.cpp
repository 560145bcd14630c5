// Placeholder until the engine units land.
