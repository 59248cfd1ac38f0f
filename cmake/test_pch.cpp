// Builds the precompiled header that every test program reuses; it does
// nothing itself (see cmake/halvik.cmake).
int main() { return 0; }
