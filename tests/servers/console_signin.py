"""The support console's sign-in form as a client sees it before signing in."""
import http.client
import re


def signin_form(port, ctx):
    """GET /support/signin: (the sign-in cookie as "name=value", the form's CSRF token)."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    try:
        conn.request("GET", "/support/signin")
        res = conn.getresponse()
        page = res.read().decode()
        cookie = res.getheader("Set-Cookie").split(";", 1)[0]
        return cookie, re.search(r'name="csrf" value="([^"]+)"', page).group(1)
    finally:
        conn.close()
