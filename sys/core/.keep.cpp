// Keeps the driver library non-empty while its first parts are written.
