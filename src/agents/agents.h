#pragma once
// src/agents serves the tools that AI agents on this PC call over MCP: the
// approval tool through which Claude Code asks the user before it acts, and
// pictures made for agents, the phone and the window. Routes and commands call
// the headers below; the MCP plumbing of each tool stays in its own file.
#include "agents/approvals.h"
#include "agents/pictures.h"
