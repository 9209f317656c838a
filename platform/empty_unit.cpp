// Keeps the application library valid while a folder has no sources yet.
