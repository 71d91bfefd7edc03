// Makes file permissions bind the calling thread, and the threads it starts, as they bind an
// ordinary user, also when the tests run as root: the capabilities that override them are taken
// out of the thread's effective set for the object's life and given back afterwards.
#pragma once

namespace qvtest {

class PermissionsApply {
public:
    PermissionsApply();
    ~PermissionsApply();
    PermissionsApply(const PermissionsApply&) = delete;
    PermissionsApply& operator=(const PermissionsApply&) = delete;

    // False when they could not be made to bind (the test should then skip and say so).
    bool Active() const { return active_; }

private:
    bool active_ = false;
    bool dropped_ = false;
    unsigned saved_[2] = {0, 0};
};

}  // namespace qvtest
