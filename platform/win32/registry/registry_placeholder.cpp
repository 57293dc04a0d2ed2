// Replaced by the registry implementation.
