// The shared objects of the late-library tests, built without the C library: one that needs
// another by name (TESSIVANE_NEEDS), and the one it needs.

#ifdef TESSIVANE_NEEDS
int tessivane_fixture_needed(void);
int tessivane_fixture_answer(void) { return tessivane_fixture_needed() + 1; }
#else
int tessivane_fixture_needed(void) { return 41; }
#endif
