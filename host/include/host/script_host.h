// The script host's late binding for Lua 5.4. A script sees:
//   CreateObject(progid)   an automation object, created through the registry
//   obj.Name               a property read, or the method itself when Name is a method
//   obj.Name = v           a property write
//   obj:Method(args...)    a method call; its result, if any, is returned
//   coll(i)                the default member (dispatch identifier 0), as a collection's item
//   Sleep(ms), print(...)
// Every member is looked up by name and then called by dispatch identifier. A failed status
// raises a Lua error naming the script line, the member and the status.
#pragma once

#include <string>
#include <vector>

#include "automation/com.h"

struct lua_State;

namespace qv::host {

// Adds CreateObject, Sleep and the object type to a state (the standard libraries are not
// opened here).
void OpenAutomation(lua_State* L);
// Pushes an object for the script, taking over the caller's reference (nil for null).
void PushObject(lua_State* L, com::IDispatch* object);

// Runs the script in `hostPath` with the standard libraries and the bindings: `arg[0]` is
// `displayName`, which also names the script in error messages, and `arg[1]`... the arguments.
// Every object the script held is released before it returns. False with the error text when the
// script could not be read or raised an error. When the script's main chunk returns an integer,
// `exitCode` receives it (masked to 0..255), else 0.
bool RunScriptFile(const std::string& hostPath, const std::string& displayName,
                   const std::vector<std::string>& args, std::string* error,
                   int* exitCode = nullptr);

}  // namespace qv::host
