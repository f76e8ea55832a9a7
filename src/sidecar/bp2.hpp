#pragma once
// Boost.Process v2 as shipped with Boost 1.81, on std::filesystem. Two of its headers
// use names they never declare (boost::optional without its header; is_convertible, remove_pointer
// and is_constructible without std::); declaring them first lets the headers compile. The
// header-only build also never includes the definition of process_environment::on_setup,
// so it is included here: this header belongs in one translation unit only.
#include <boost/optional.hpp>
#include <type_traits>

namespace boost::process::v2 {
using std::is_constructible;
using std::is_convertible;
using std::remove_pointer;
}  // namespace boost::process::v2

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/impl/environment.ipp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>
