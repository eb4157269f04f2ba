"""Headless Chromium for the tests of the pages. A script error or a policy violation fails the test that caused it."""

import os
import shutil
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from support.pages import HOST, PASSWORD, Console, Page


def installed(program):
    return shutil.which(program) or pytest.fail(f"{program} is not on PATH")


@pytest.fixture(scope="session")
def chromium():
    options = webdriver.ChromeOptions()
    options.binary_location = installed("chromium")
    for argument in (
        "--headless=new",
        "--window-size=1440,900",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--disable-background-networking",
        "--disable-component-update",
        "--no-proxy-server",
        f"--host-resolver-rules=MAP {HOST} 127.0.0.1, MAP * ~NOTFOUND",
    ):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start its sandbox as root.
    options.set_capability("goog:loggingPrefs", {"browser": "SEVERE"})
    options.ignore_local_proxy_environment_variables()
    # Chromium leaves the directory of its singleton socket behind in TMPDIR: give it one that goes with the session.
    with tempfile.TemporaryDirectory(prefix="parlivox-chromium-") as scratch:
        service = Service(installed("chromedriver"), env={**os.environ, "TMPDIR": scratch})
        with webdriver.Chrome(service=service, options=options) as driver:
            yield driver


@pytest.fixture
def tab(chromium, server):
    """A new tab, so an empty session storage. It closes before the server stops."""
    first = chromium.current_window_handle
    chromium.switch_to.new_window("tab")
    yield chromium
    log = chromium.get_log("browser")
    chromium.close()
    chromium.switch_to.window(first)
    # Chromium also logs every refusal by the API, which the tests provoke on purpose.
    assert [entry["message"] for entry in log if entry["source"] != "network"] == []


@pytest.fixture
def page(tab, server):
    return Page(tab, server)


@pytest.fixture
def console(tab, server):
    return Console(tab, server)


@pytest.fixture
def admin(org):
    return org.person("admin", PASSWORD, role="admin")


@pytest.fixture
def alice(org):
    return org.person("alice", PASSWORD)
