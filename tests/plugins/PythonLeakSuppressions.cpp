// The leak checker of the sanitizer build reads these suppressions when this test
// program ends. Finalising the embedded interpreter does not free everything the
// interpreter and NumPy's array module allocated for themselves; those allocations, and
// only those, are not reported. Every other leak still fails the program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n"
           "leak:numpy/core/_multiarray_umath\n";
}

// The list of the suppressions used is not printed at every end of the program.
extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
