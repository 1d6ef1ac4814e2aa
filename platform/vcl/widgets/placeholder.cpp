// Keeps this library non-empty until it has units; delete it with the first one.
