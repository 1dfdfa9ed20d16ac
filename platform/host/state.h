// What the host backend's own files share and nothing outside the backend
// sees: the attached BIOS (host.cpp). dosrun, the run harness, the tools and
// the tests see only host.h.
#pragma once

namespace sim {
class Bios;
class Notebook;
}  // namespace sim

namespace host {

// The BIOS the services reach, and its notebook (for the file and heap
// block services); both set by Attach.
extern sim::Bios* g_bios;
extern sim::Notebook* g_notebook;

}  // namespace host
