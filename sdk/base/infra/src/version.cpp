/*
 * Keeps a component's name, version numbers and build date, the latter two partly parsed from
 * text, and logs them on one line.
 */
#include "infra/version.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

namespace {

int revisionNumber(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    int value = 0;
    // Text that starts with a digit is read directly. Otherwise a leading run of letters, '$' and
    // ':' is skipped, so "$Rev: 123 $" gives 123, and text without a number after it gives 0.
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        std::sscanf(text, "%d", &value);
    } else if (std::sscanf(text, "%*[$a-zA-Z:]%d", &value) != 1) {
        value = 0;
    }
    return value;
}

}  // namespace

CVersion::CVersion(const char* aName, int aMajor, int aMinor, int aRevision, const char* revisionText,
                   const char* dateText)
    : major(aMajor), minor(aMinor), revision(aRevision), svnRevision(0), year(0), month(0), day(0)
{
    std::memset(name, 0, sizeof(name));
    if (aName != nullptr) {
        std::strncpy(name, aName, sizeof(name) - 1);
    }
    svnRevision = revisionNumber(revisionText);
    if (dateText == nullptr || std::strlen(dateText) < 3) {
        return;
    }
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Stays 13 if no month name matches, while a missing or too short date leaves 0.
    month = 13;
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(dateText, kMonths[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    int d = 0;
    int y = 0;
    // "Mar  5 2024" gives month 3, day 5 and year 2024, as %d skips the padding blanks.
    if (std::sscanf(dateText + 3, "%d %d", &d, &y) == 2) {
        day = d;
        year = y;
    }
}

void CVersion::print() const
{
    logInfo("[*] %s %d.%d.%d.%d Built in %d/%2d/%2d [*]\n", name, major, minor, revision, svnRevision, year,
            month, day);
}

}  // namespace Ravud
}  // namespace Korvex
