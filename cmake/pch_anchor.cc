// The one source of the targets that hold the shared precompiled headers (cmake/pavix.cmake).
