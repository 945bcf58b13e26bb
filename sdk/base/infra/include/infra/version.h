#ifndef INFRA_VERSION_H
#define INFRA_VERSION_H

namespace Korvex {
namespace Ravud {

// The version record a library or component class builds from its numbers,
// its source revision text and its build date (the compiler's __DATE__).
// A plain value.
class CVersion {
public:
    // revisionText: digits, or a keyword text such as "$Rev: 23572 $" (the
    // number after the leading letters, '$' and ':'), else 0. dateText:
    // "Mmm dd yyyy"; an unknown month gives 13. Null texts give 0 fields.
    CVersion(const char* name, int major, int minor, int revision, const char* revisionText,
             const char* dateText);

    // Logs the banner "[*] name a.b.c.r Built in yyyy/mm/dd [*]" with logInfo.
    void print() const;

    char name[32];
    int major;
    int minor;
    int revision;
    int svnRevision;
    int year;
    int month;
    int day;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
