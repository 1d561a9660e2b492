// The host of the precompiled headers: CMake builds them for a target with a source.
