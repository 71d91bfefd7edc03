// A virtual X display (Xvfb) for tests of the desktop: started on a free display number, ended
// when dropped.
#pragma once

#include <string>

namespace qvtest {

class VirtualDisplay {
public:
    // Waits up to timeoutMs for the server to be ready; Started() says whether it is.
    explicit VirtualDisplay(int timeoutMs = 10000);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool Started() const { return !name_.empty(); }
    // ":N", for DISPLAY.
    const std::string& Name() const { return name_; }

private:
    int pid_ = -1;
    std::string name_;
};

}  // namespace qvtest
