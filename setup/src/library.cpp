// The shared library's image: the hooks come whole from the static library beside it.
