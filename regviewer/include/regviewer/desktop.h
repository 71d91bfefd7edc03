#pragma once
namespace qv::regviewer { int RunDesktop(); }
