# The top: no tarvels_module line, so it is not a module and no module may include it.
