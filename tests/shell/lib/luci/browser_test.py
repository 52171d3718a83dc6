#!/usr/bin/env python3
"""The LuCI pages in a real browser (Debian's chromium through chromedriver),
against the stand-in uhttpd/rpcd, the real exec plugin and the real daemon.

Environment: STANDIN (the stand-in's base URL), API (the daemon's), TOKEN
(the operator token), CONFIG (the daemon's config.yaml), CALLS (the
stand-in's ubus call log), VIEWS (the views' directory), SHOTS (where to
write the screenshots; empty: none), SLOW (a factor for every wait). Prints
"ok   NAME" / "FAIL NAME" lines and exits 1 when any case failed.
"""
import glob
import json
import os
import re
import sys
import traceback
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

STANDIN = os.environ["STANDIN"]
API = os.environ["API"]
TOKEN = os.environ["TOKEN"]
CONFIG = os.environ["CONFIG"]
CALLS = os.environ["CALLS"]
VIEWS = os.environ["VIEWS"]
SHOTS = os.environ.get("SHOTS", "")
SLOW = int(os.environ.get("SLOW", "1"))  # an emulated daemon answers slower
ALLOWED_REQUIRES = {"view", "rpc", "poll", "ui", "dom"}
MAC_A, MAC_B = "02:FE:00:00:00:0A", "02:FE:00:00:00:0B"

failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else "\n  " + str(detail)[-1500:]))
    sys.stdout.flush()
    if not ok:
        failures += 1


def api(path, body=None):
    req = urllib.request.Request(API + path, data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def registered():
    return {d["mac"]: d for d in api("/devices")["result"]}


def calls_of(method):
    with open(CALLS) as f:
        return sum(1 for line in f if '"%s"' % method in line)


def config_text():
    with open(CONFIG) as f:
        return f.read()


def wait(driver, cond, seconds=20):
    try:
        WebDriverWait(driver, seconds * SLOW, poll_frequency=0.1,
                      ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: cond(d))
        return True
    except TimeoutException:
        return False


def open_page(driver, page):
    driver.get(STANDIN + "/cgi-bin/luci/admin/services/ferrolane/" + page)
    ok = wait(driver, lambda d: d.execute_script("return !!(window.L && L.test.rendered)"))
    return ok


def page_errors(driver):
    return driver.execute_script("return L.test.errors.slice()")


def text(driver, css):
    els = driver.find_elements(By.CSS_SELECTOR, css)
    return els[0].text if els else ""


def notifications(driver):
    return text(driver, "#notifications")


def row(driver, attr, value):
    els = driver.find_elements(By.CSS_SELECTOR, "tr[%s='%s']" % (attr, value))
    return els[0] if els else None


def static_requires():
    bad = []
    for path in sorted(glob.glob(os.path.join(VIEWS, "*.js"))):
        with open(path) as f:
            for name in re.findall(r"^\s*'require ([^']+)';", f.read(), re.M):
                if name not in ALLOWED_REQUIRES:
                    bad.append("%s: %s" % (os.path.basename(path), name))
    return bad


def login(driver, user):
    driver.delete_all_cookies()
    driver.get(STANDIN + "/login?user=" + user)


def shot(driver, page):
    if SHOTS:
        # The whole page in the viewport, without the window's own frame.
        height = driver.execute_script("return Math.min(document.documentElement.scrollHeight, 1600)")
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": max(500, height), "deviceScaleFactor": 1, "mobile": False})
        driver.save_screenshot(os.path.join(SHOTS, "luci-%s.png" % page))
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def main():
    check("views require only the stand-in's modules", not static_requires(), static_requires())

    opts = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--window-size=1280,900", "--no-first-run", "--no-default-browser-check"):
        opts.add_argument(a)
    opts.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        run(driver)
    except Exception:  # a page that did not render as expected; the cases after it cannot run
        check("browser run completes", False, traceback.format_exc())
    finally:
        driver.quit()
    print("browser: %d failed" % failures)
    return 1 if failures else 0


def run(driver):
    login(driver, "root")

    # --- Devices: the router's clients joined with the registry; proxy and unregister.
    check("devices page renders", open_page(driver, "devices"))
    a, b = row(driver, "data-mac", MAC_A), row(driver, "data-mac", MAC_B)
    check("router clients listed with host names", a is not None and "laptop" in a.text and b is not None
          and "phone" in b.text, text(driver, "#fl-devices"))
    Select(a.find_element(By.TAG_NAME, "select")).select_by_value("lab-agent-1")
    a.find_element(By.CSS_SELECTOR, "button[data-action=proxy]").click()
    check("Proxy this device shows the device proxied",
          wait(driver, lambda d: "proxied" in row(d, "data-mac", MAC_A).text), text(driver, "#view"))
    check("and the daemon holds it under the chosen agent",
          registered().get(MAC_A, {}).get("agent_id") == "lab-agent-1", registered())
    b = row(driver, "data-mac", MAC_B)
    Select(b.find_element(By.TAG_NAME, "select")).select_by_value("lab-agent-2")
    b.find_element(By.CSS_SELECTOR, "button[data-action=proxy]").click()
    wait(driver, lambda d: "proxied" in row(d, "data-mac", MAC_B).text)
    check("exit address and location shown", "Zhejiang" in row(driver, "data-mac", MAC_B).text
          or "Guangdong" in row(driver, "data-mac", MAC_B).text, row(driver, "data-mac", MAC_B).text)
    row(driver, "data-mac", MAC_B).find_element(By.CSS_SELECTOR, "button[data-action=unregister]").click()
    check("Unregister shows the device direct again",
          wait(driver, lambda d: "direct" in row(d, "data-mac", MAC_B).text), text(driver, "#view"))
    check("and the daemon no longer holds it", MAC_B not in registered(), registered())
    check("devices page threw nothing", not page_errors(driver), page_errors(driver))

    # --- Overview: real status, polled; a change outside the page shows on the next tick.
    check("overview renders", open_page(driver, "overview"))
    status = api("/status")["result"]
    check("overview shows the daemon's status",
          status["version"] in text(driver, "#fl-status") and status["router_name"] in text(driver, "#fl-status")
          and text(driver, "#fl-active") == "1", text(driver, "#fl-status"))
    check("overview health from diagnostics", api("/router/diagnostics")["result"]["health"] in text(driver, "#fl-health"),
          text(driver, "#fl-health"))
    polls = driver.execute_script("return L.test.polls()")
    check("overview polls status every 5 s and diagnostics every 15 s", sorted(polls) == [5, 15], polls)
    api("/operator/register", {"agent_id": "lab-agent-2", "mac": MAC_B})
    driver.execute_script("L.test.tick()")
    check("a poll tick shows the new device count", wait(driver, lambda d: text(d, "#fl-active") == "2"),
          text(driver, "#fl-active"))
    api("/unregister", {"mac": MAC_B})
    driver.find_element(By.ID, "fl-service-restart").click()
    check("service restart goes to the init script",
          wait(driver, lambda d: "Service restart done." in notifications(d)), notifications(driver))
    check("overview threw nothing", not page_errors(driver), page_errors(driver))

    # --- Agents: add, a refusal as the API words it, replace, delete; the file keeps its comments.
    check("agents page renders", open_page(driver, "agents"))
    listed = text(driver, "#fl-agents")
    check("agents listed with masked secrets", "lab-agent-1" in listed and "lab-agent-2" in listed
          and "******" in listed and "lab-secret-1" not in listed, listed)
    form = driver.find_element(By.ID, "fl-add")
    for name, value in (("agent_id", "lab-agent-3"), ("agent_name", "Added in LuCI"), ("api_key", "lab-key-3")):
        form.find_element(By.NAME, name).send_keys(value)
    driver.find_element(By.ID, "fl-add-save").click()
    check("the API's refusal is shown as it is",
          wait(driver, lambda d: "missing required fields (api_key, api_secret, agent_id)" in notifications(d)),
          notifications(driver))
    form.find_element(By.NAME, "api_secret").send_keys("lab-secret-3")
    # The button stays disabled until the refused save has finished (the
    # notification shows before that): a click meanwhile would be lost.
    wait(driver, lambda d: d.find_element(By.ID, "fl-add-save").is_enabled())
    driver.find_element(By.ID, "fl-add-save").click()
    check("added agent listed", wait(driver, lambda d: row(d, "data-agent", "lab-agent-3") is not None))
    cfg = config_text()
    check("the addition reaches config.yaml with its comments kept",
          "lab-key-3" in cfg and "# Lab gateway" in cfg and "# agents of the lab" in cfg, cfg)
    row(driver, "data-agent", "lab-agent-3").find_element(By.CSS_SELECTOR, "button[data-action=replace]").click()
    wait(driver, lambda d: d.find_elements(By.ID, "fl-replace"))
    modal = driver.find_element(By.ID, "fl-replace")
    key = modal.find_element(By.NAME, "api_key")
    key.clear()
    key.send_keys("lab-key-3b")
    modal.find_element(By.NAME, "api_secret").send_keys("lab-secret-3b")
    driver.find_element(By.ID, "fl-replace-save").click()
    check("replace reaches config.yaml", wait(driver, lambda d: "lab-key-3b" in config_text()), config_text())
    check("and the list shows it", wait(driver, lambda d: "lab-key-3b" in row(d, "data-agent", "lab-agent-3").text
                                        and not d.find_elements(By.ID, "fl-replace")))
    row(driver, "data-agent", "lab-agent-3").find_element(By.CSS_SELECTOR, "button[data-action=delete]").click()
    check("delete removes it from the page and the file",
          wait(driver, lambda d: row(d, "data-agent", "lab-agent-3") is None and "lab-agent-3" not in config_text()))
    check("the file still has its comments", "# agents of the lab" in config_text(), config_text())
    check("agents page threw nothing", not page_errors(driver), page_errors(driver))

    # --- Diagnostics and logs.
    check("diagnostics renders", open_page(driver, "diagnostics"))
    check("diagnostics shows the daemon's report",
          text(driver, "#fl-diag-health") == api("/router/diagnostics")["result"]["health"]
          and row(driver, "data-mac", MAC_A) is not None, text(driver, "#view"))
    polls = driver.execute_script("return L.test.polls()")
    check("diagnostics polls no faster than every 15 s", polls and min(polls) >= 15, polls)
    before = calls_of("diagnostics")
    driver.find_element(By.ID, "fl-diag-run").click()
    check("Run now asks the daemon again", wait(driver, lambda d: calls_of("diagnostics") > before))
    check("diagnostics threw nothing", not page_errors(driver), page_errors(driver))

    check("logs renders", open_page(driver, "logs"))
    check("daemon records shown", "Config loaded successfully" in text(driver, "#fl-records"), text(driver, "#fl-records"))
    check("system log lines of the service shown", "ferrolane" in text(driver, "#fl-syslog"), text(driver, "#fl-syslog"))
    Select(driver.find_element(By.ID, "fl-level")).select_by_value("info")
    driver.find_element(By.ID, "fl-search").send_keys("firewall")
    driver.find_element(By.ID, "fl-filter").click()
    check("level and search filter the records",
          wait(driver, lambda d: "Config loaded successfully" not in text(d, "#fl-records")
               and "Firewall" in text(d, "#fl-records")), text(driver, "#fl-records"))
    check("logs threw nothing", not page_errors(driver), page_errors(driver))

    # --- Screenshots of every page with the daemon's data.
    for page in ("overview", "devices", "agents", "diagnostics", "logs"):
        open_page(driver, page)
        shot(driver, page)

    # --- The last agent cannot go; the page says so in the API's words.
    open_page(driver, "agents")
    row(driver, "data-agent", "lab-agent-2").find_element(By.CSS_SELECTOR, "button[data-action=delete]").click()
    wait(driver, lambda d: row(d, "data-agent", "lab-agent-2") is None)
    row(driver, "data-agent", "lab-agent-1").find_element(By.CSS_SELECTOR, "button[data-action=delete]").click()
    check("deleting the last agent is refused in the API's words",
          wait(driver, lambda d: "delete failed: cannot delete the last remaining allowed_agent" in notifications(d)),
          notifications(driver))
    check("and it stays in config.yaml", "lab-agent-1" in config_text() and "lab-agent-2" not in config_text())
    check("agents page threw nothing after the refusal", not page_errors(driver), page_errors(driver))

    # --- The browser only ever talked to the stand-in, in batches.
    entries = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    check("the browser never called the daemon", all(e.startswith(STANDIN) for e in entries), entries)
    with open(CALLS) as f:
        batches = [json.loads(line) for line in f]
    check("calls of one tick went out as one batch", any(b["batch"] > 1 for b in batches), batches[:5])

    # --- A session without the write ACL reads but cannot write.
    login(driver, "viewer")
    check("read-only session renders the agents page", open_page(driver, "agents")
          and row(driver, "data-agent", "lab-agent-1") is not None)
    before = config_text()
    form = driver.find_element(By.ID, "fl-add")
    for name, value in (("agent_id", "lab-agent-9"), ("api_key", "k9"), ("api_secret", "s9")):
        form.find_element(By.NAME, name).send_keys(value)
    driver.find_element(By.ID, "fl-add-save").click()
    check("read-only session: adding is refused",
          wait(driver, lambda d: "Access denied" in notifications(d)), notifications(driver))
    check("and config.yaml is unchanged", config_text() == before)
    check("read-only session renders the devices page", open_page(driver, "devices"))
    row(driver, "data-mac", MAC_A).find_element(By.CSS_SELECTOR, "button[data-action=unregister]").click()
    check("read-only session: unregistering is refused",
          wait(driver, lambda d: "Access denied" in notifications(d)), notifications(driver))
    check("and the device stays proxied", MAC_A in registered(), registered())
    check("refusals threw nothing", not page_errors(driver), page_errors(driver))


if __name__ == "__main__":
    sys.exit(main())
