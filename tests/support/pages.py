"""The pages in a browser, used as a person would use them. Every step waits for what it needs."""

from selenium.common.exceptions import ElementClickInterceptedException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

from .waiting import eventually

PASSWORD = "correct horse battery"

# Unlike 127.0.0.1, a name makes an insecure origin, where the browser withholds crypto.randomUUID and the clipboard.
HOST = "parlivox.test"

# If a page took this for HTML, the tags would be missing from its text and the handler would violate its policy.
MARKUP = "<img src=x onerror=alert(1)><b>粗体</b>"

_VISIBLE = """
    const visible = Array.from(document.querySelectorAll(arguments[0])).filter((node) => node.checkVisibility());
"""


class Page:
    def __init__(self, driver, server):
        self.driver = driver
        self.origin = server.url.replace("127.0.0.1", HOST)

    def visit(self, path):
        self.driver.get(self.origin + path)

    def resize(self, width, height=900):
        metrics = {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)

    def overflows(self):
        return self.driver.execute_script(
            "return document.documentElement.scrollWidth > document.documentElement.clientWidth"
        )

    def texts(self, selector):
        """The texts of the matching elements that are visible now."""
        return self.driver.execute_script(_VISIBLE + "return visible.map((node) => node.innerText)", selector)

    def find(self, selector, text=""):
        """Waits for a visible, enabled element that contains the text."""
        script = _VISIBLE + "return visible.find((node) => !node.disabled && node.innerText.includes(arguments[1]))"
        try:
            return eventually(lambda: self.driver.execute_script(script, selector, text))
        except AssertionError:
            raise AssertionError(f"no {selector} with {text!r} in:\n{self.texts('body')[0]}") from None

    def click(self, selector, text=""):
        def clicked():
            try:
                self.find(selector, text).click()
            except (StaleElementReferenceException, ElementClickInterceptedException):
                return False  # Redrawn or moved since it was found.
            return True

        eventually(clicked)

    def fill(self, id, value):
        """Ticks a checkbox, chooses an option by its value, or types a text."""
        control = self.find(f'[id="{id}"]')
        if isinstance(value, bool):
            if control.is_selected() != value:
                control.click()
        elif control.tag_name == "select":
            Select(control).select_by_value(value)
        else:
            control.clear()
            control.send_keys(value)

    def value(self, id):
        return self.driver.find_element(By.ID, id).get_property("value")

    def log_in(self, person, password=PASSWORD):
        self.fill("login-org", person.org.slug)
        self.fill("login-username", person.username)
        self.fill("login-password", password)
        self.click("#login-submit")

    def lose_next_answer(self, path):
        """The next write to this path reaches the server, but the page sees a network failure."""
        script = """
            const [path] = arguments;
            const realFetch = window.fetch;
            window.fetch = async (url, options) => {
              const response = await realFetch(url, options);
              if (url !== path || options.method === "GET") return response;
              window.fetch = realFetch;
              throw new TypeError("connection lost");
            };
        """
        self.driver.execute_script(script, path)


class Console(Page):
    def enter(self, person):
        self.visit("/admin/")
        self.log_in(person)
        self.loaded()

    def loaded(self):
        self.find("#list[aria-busy=false]")

    def show(self, view):
        self.click(f"#nav-{view}")
        self.loaded()
        assert self.texts("#notice") == []

    def press(self, label):
        """Presses a button of the view or of its first row that has one, and waits for the dialog."""
        self.click(".content button", label)
        self.find("#editor[open]")

    def send(self, **fields):
        for name, value in fields.items():
            self.fill(f"field-{name}", value)
        self.click("#editor-submit")

    def save(self, label, /, **fields):
        """Goes through a form that must succeed, until the list has been loaded again."""
        self.press(label)
        self.send(**fields)
        self.saved()

    def saved(self):
        self.find("#editor-error, #notice")
        assert self.texts(".error") == []
        self.loaded()

    def regain_focus(self):
        self.driver.execute_script("window.dispatchEvent(new Event('focus'))")
