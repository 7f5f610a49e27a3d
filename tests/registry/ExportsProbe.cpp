// A library that exports what libqxconnectorrequestresponse must not: built with
// default visibility and no version script, it exports the standard library's
// templates that make_shared instantiates, with the GNU-unique tag among them.
// The exported_symbols_check_fails test runs the exported-symbol check on it.
#include <memory>

__attribute__((visibility("default"))) std::shared_ptr<int> connectorExportsProbe() { return std::make_shared<int>(1); }
