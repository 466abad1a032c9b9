#include <cstdio>

int main(int argc, char** argv) {
    (void)argc; (void)argv;
    std::fprintf(stderr, "kelvaroth: nothing to run yet\n");
    return 0;
}
