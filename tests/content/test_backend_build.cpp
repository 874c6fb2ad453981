// The test backend is compiled into this test program from its own folder.
#include "../../tools/devbackend/test_backend.cpp"
