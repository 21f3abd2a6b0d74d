// Placeholder entry until the command line is built: prints the usage.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    return 0;
}
