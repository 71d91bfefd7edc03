// Faults that tests inject below the suite's file operations, to show that a full disk, a failing
// read or a process killed half-way loses nothing and is never taken for success. Planned once from
// the environment when a process first reads or changes a file (so a test can hand the plan to a
// program it starts), or set by an in-process test. With no plan, each read or change costs one
// relaxed atomic load.
#pragma once

#include <cstdint>

namespace qv::faults {

// Bytes by which this process may still grow files; past them a write fails with ENOSPC, as on a
// full disk, after writing the part that fitted. Rewriting bytes a file holds takes no room.
inline constexpr char kDiskFullAfterVariable[] = "QV_FAULT_DISK_FULL_AFTER";
// Bytes this process may still read from device files; past them a read fails with EIO, as on a
// failing medium, after reading the part that was allowed.
inline constexpr char kReadErrorAfterVariable[] = "QV_FAULT_READ_ERROR_AFTER";
// The process kills itself (SIGKILL) at its Nth change of the device's files (1 = the first):
// before an open for writing, a flush, a move, a deletion or a folder change; a write dies after
// the whole 512-byte sectors of its first half, as a crash in the middle would.
inline constexpr char kKillAtStepVariable[] = "QV_FAULT_KILL_AT_STEP";

// -1 turns the fault off.
void SetDiskFullAfter(int64_t bytes);
void SetKillAtStep(int64_t step);
void SetReadErrorAfter(int64_t bytes);
// The changes made since the process started (or since the last ResetSteps).
int64_t StepsTaken();
void ResetSteps();
// The device files this process opened for reading (tried, found or not) since it started or
// since the last ResetReadOpens: how tests see that work was skipped.
int64_t ReadOpensTaken();
// The files this process read bytes from (opened, then read at least once) since then: a file
// opened only to see which version it is counts in the opens, not here.
int64_t FilesReadTaken();
void ResetReadOpens();

}  // namespace qv::faults
