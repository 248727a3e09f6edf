/*
 * Registers the shell resources through a global function, because Q_INIT_RESOURCE cannot be used
 * inside a namespace.
 */
#include "shell/Resources.h"

#include <QtGlobal>

static void initialiseShellResources() {
    Q_INIT_RESOURCE(shell);
}

namespace quorvel::shell {

void initialiseResources() {
    ::initialiseShellResources();
}

} // namespace quorvel::shell
