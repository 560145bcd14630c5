// Placeholder until the front-end units land.
