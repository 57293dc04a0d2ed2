// Filled in with the handle table.
