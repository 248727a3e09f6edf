#include "shell/ReleaseNotes.h"

#include <gtest/gtest.h>

using namespace quorvel::shell;
