"""Installs the kyzor package: `pip install ./clients/python`.

There is deliberately no pyproject.toml: with one, pip builds in an
isolated environment and fetches setuptools from the package index first,
which fails offline. With only this file, pip (23.0, Debian 12) builds with
the setuptools and wheel it finds, Debian's python3-setuptools and
python3-wheel, so that a virtual environment made with
--system-site-packages installs the package without any network.
"""

from setuptools import setup

setup(
    name="kyzor",
    version="1.0.0",
    description="Call host functions served by libkyzor_in_veltra, with numpy arrays in and out",
    long_description=open("README.md", encoding="utf-8").read() if __import__("os").path.exists("README.md") else "",
    long_description_content_type="text/markdown",
    packages=["kyzor", "kyzor._proto"],
    python_requires=">=3.9",
    install_requires=["numpy", "protobuf>=3.19", "requests"],
    extras_require={"sparse": ["scipy"]},
)
