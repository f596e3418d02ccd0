// Empty: the source of the targets that build the precompiled headers
// (TESSARY_PCH in CMakeLists.txt).
