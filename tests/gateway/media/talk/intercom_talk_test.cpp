// Defines one zero-initialised global int, the only code here.
int unusedPlaceholder;
