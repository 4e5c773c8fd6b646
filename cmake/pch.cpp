// The source of the precompiled header's target (cmake/pch.cmake): the header is all.
