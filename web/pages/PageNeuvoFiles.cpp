/*
 * Registers one POST pattern and three GET patterns, plain and under /zip with one or two path
 * segments, with one refusal text.
 */
#include "web/pages/PageNeuvoFiles.h"

PageNeuvoFiles::PageNeuvoFiles()
{
    AddResourceForbidden(R"(^\/Neuvo(Get|Add|Delete|Is|Process).*$)", "POST", NotSupportedText);
    AddResourceForbidden(R"(^/neuvo/(([^\/]*[\/])*)([^\/]+)$)", "GET", NotSupportedText);
    AddResourceForbidden(R"(^/zip/neuvo/([^\/]+)$)", "GET", NotSupportedText);
    AddResourceForbidden(R"(^/zip/neuvo/([^\/]+)/([^\/]+)$)", "GET", NotSupportedText);
}
