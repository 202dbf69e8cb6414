// Version text of the quarn framework.
#ifndef QUARN_VERSION_H
#define QUARN_VERSION_H

#include <string>

namespace quarn {

class Version {
public:
    // Printable version, for example "quarn v1.0.0".
    static std::string current();
};

}  // namespace quarn

#endif
