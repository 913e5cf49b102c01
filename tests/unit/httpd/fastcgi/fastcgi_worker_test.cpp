// The FastCGI worker on the engine's classic mode: completions on pool
// threads.
#include "unit/httpd/fastcgi/FastCgiWorkerCases.h"
