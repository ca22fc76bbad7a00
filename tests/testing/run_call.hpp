#pragma once

// RunCall, for tests of the call functions; it lives with the other bounded runs.

#include "bounded_run.hpp"
