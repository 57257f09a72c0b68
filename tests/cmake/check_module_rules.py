#!/usr/bin/env python3
"""Checks the rules cmake/KyzorModule.cmake enforces on modules.

    check_module_rules.py CMAKE SOURCE_DIR

Configures small projects of a few modules with the project's
KyzorModule.cmake, one per case below, and checks that each configures, or
stops with a message naming what broke the rule: a module that links a
later module, and a platform module (or its test) that links or includes
anything of a library module, however it came by it. Platform tests may
link the test-support modules under testing/.

Prints what is wrong and exits 1; exits 0 when every case holds.
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import textwrap

# The modules every case has, in this order before the case's own.
BASE = {
    "testing/support": "kyzor_add_library(support INTERFACE)\n",
    "platform/base": "kyzor_add_library(platform_base STATIC SOURCES src/a.cpp)\n",
    "util": "kyzor_add_library(util STATIC SOURCES src/a.cpp PUBLIC kyzor::platform_base)\n",
}

# name: (modules after the base ones, the texts the configuration's failure
# names; none: it configures)
CASES = {
    "Clean": ({
        "platform/late": """
            kyzor_add_library(platform_late STATIC SOURCES src/a.cpp PUBLIC kyzor::platform_base)
            kyzor_add_test(platform_late_test SOURCES src/a.cpp LIBS kyzor::platform_late kyzor::support)
        """,
        "app": "kyzor_add_executable(app SOURCES src/a.cpp LIBS kyzor::util kyzor::platform_late)\n",
    }, None),
    "LinksLaterModule": ({
        "app": "kyzor_add_executable(app SOURCES src/a.cpp LIBS kyzor::later)\n",
        "later": "kyzor_add_library(later STATIC SOURCES src/a.cpp)\n",
    }, ["kyzor::later", "not declared before it"]),
    "PlatformLibraryLinksLibraryModule": ({
        "platform/late": "kyzor_add_library(platform_late STATIC SOURCES src/a.cpp PUBLIC kyzor_util)\n",
    }, ["kyzor_platform_late", "kyzor_util", "platform module"]),
    "PlatformLibraryLinkedToLibraryModuleLater": ({
        "app": "target_link_libraries(kyzor_platform_base PUBLIC kyzor::util)\n",
    }, ["kyzor_platform_base", "kyzor::util", "library module"]),
    "PlatformTestLinksLibraryModule": ({
        "platform/late": """
            kyzor_add_library(platform_late STATIC SOURCES src/a.cpp)
            kyzor_add_test(platform_late_test SOURCES src/a.cpp LIBS kyzor::platform_late kyzor_util)
        """,
    }, ["platform_late_test", "kyzor_util", "platform module"]),
    "PlatformLibraryIncludesOutsidePlatform": ({
        "platform/late": """
            kyzor_add_library(platform_late STATIC SOURCES src/a.cpp)
            target_include_directories(kyzor_platform_late PUBLIC ${PROJECT_SOURCE_DIR}/util/include)
        """,
    }, ["kyzor_platform_late", "includes from", "outside platform/"]),
}

PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(kyzor_module_rules LANGUAGES CXX)
set(KYZOR_BUILD_TESTS ON)
set(KYZOR_HEADER_CHECKS OFF)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include({module_file})
enable_testing()
set(KYZOR_MODULES {modules})
foreach(module IN LISTS KYZOR_MODULES)
  set(KYZOR_CURRENT_MODULE ${{module}})
  add_subdirectory(${{module}})
endforeach()
unset(KYZOR_CURRENT_MODULE)
kyzor_check_platform_seam()
"""


def write_project(root, source_dir, modules):
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT.format(module_file=os.path.join(source_dir, "cmake", "KyzorModule.cmake"),
                               modules=" ".join(modules)))
    for module, text in modules.items():
        os.makedirs(os.path.join(root, module, "src"))
        os.makedirs(os.path.join(root, module, "include"))
        with open(os.path.join(root, module, "src", "a.cpp"), "w") as f:
            f.write("int main() { return 0; }\n")
        with open(os.path.join(root, module, "CMakeLists.txt"), "w") as f:
            f.write(textwrap.dedent(text))


def run_case(cmake, source_dir, name):
    modules, expected = CASES[name]
    with tempfile.TemporaryDirectory() as root:
        write_project(root, source_dir, {**BASE, **modules})
        result = subprocess.run([cmake, "-S", root, "-B", os.path.join(root, "build")],
                                capture_output=True, text=True)
        output = result.stdout + result.stderr
    if expected is None:
        return [] if result.returncode == 0 else [f"{name}: did not configure:\n{output}"]
    if result.returncode == 0:
        return [f"{name}: configured; expected a stop naming {expected}"]
    # CMake wraps the message's lines.
    flowing = " ".join(output.split())
    missing = [text for text in expected if text not in flowing]
    return [f"{name}: the stop does not name {missing}:\n{output}"] if missing else []


def main():
    cmake, source_dir = sys.argv[1], sys.argv[2]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda name: run_case(cmake, source_dir, name), CASES))
    faults = [fault for result in results for fault in result]
    for fault in faults:
        print(fault)
    print(f"{len(CASES)} cases, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
