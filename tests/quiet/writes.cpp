// Not built: what the standard-stream check (scripts/check_quiet.py) must
// find, one direct write per line below; the test "quiet_check_finds" runs the
// check on this folder and expects it to fail with 6 findings.
#include <cstdio>
#include <iostream>
#include <unistd.h>

class CFile {
public:
    int puts(const char* text);  // a method of that name: no write
};

void writes(int fd)
{
    printf("a\n");
    std::fprintf(stderr, "b\n");
    std::cout << "c";
    ::write(2, "d", 1);
    fputs("e", stdout);
    perror("f");
    write(fd, "g", 1);  // another descriptor: no write to a standard stream
    // printf("in a comment: no write");
    const char* text = "printf(\"in a string: no write\")";
    (void)text;
}
