"""Walks over TLS and with users, against real xnserve processes.

The certificates are made here with the openssl command, in a directory of
the session's own: a CA, a server certificate for 127.0.0.1 and localhost,
one for another name, a client certificate, and a CA that signed none of them.
"""

import os
import shutil
import subprocess

import pytest

import qorxn
from conftest import BIN_DIR, XnServe

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")

PASSWORD = "correct horse battery staple"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _ca(name, cwd):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
             name + ".key", "-out", name + ".pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def _signed(name, ca, extensions, cwd):
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out",
             name + ".csr", cwd=cwd)
    with open(os.path.join(cwd, name + ".ext"), "w") as f:
        f.write(extensions + "\n")
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
             "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext", cwd=cwd)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """Paths of the certificates and keys, by name ("ca.pem", "server.key", ...)."""
    d = str(tmp_path_factory.mktemp("pki"))
    _ca("ca", d)
    _ca("other-ca", d)
    _signed("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth", d)
    _signed("elsewhere", "ca", "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth", d)
    _signed("client", "ca", "extendedKeyUsage=clientAuth", d)
    return lambda name: os.path.join(d, name)


@pytest.fixture(scope="session")
def users_file(tmp_path_factory):
    """A users file with bob, whose password is PASSWORD, made by xnpasswd from its standard input."""
    path = str(tmp_path_factory.mktemp("users") / "users")
    line = subprocess.run([os.path.join(BIN_DIR, "xnpasswd"), "bob", "*"], input=PASSWORD + "\n",
                          capture_output=True, text=True, check=True).stdout
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(line)
    return path


def _serve(*flags):
    s = XnServe(*flags)
    yield s.address
    s.stop()


@pytest.fixture(scope="session")
def tls_server(pki):
    yield from _serve("--tls-cert", pki("server.pem"), "--tls-key", pki("server.key"))


@pytest.fixture(scope="session")
def elsewhere_server(pki):
    """A TLS server whose certificate is for another host than 127.0.0.1."""
    yield from _serve("--tls-cert", pki("elsewhere.pem"), "--tls-key", pki("elsewhere.key"))


@pytest.fixture(scope="session")
def client_cert_server(pki):
    yield from _serve("--tls-cert", pki("server.pem"), "--tls-key", pki("server.key"), "--tls-client-ca",
                      pki("ca.pem"))


@pytest.fixture(scope="session")
def users_server(users_file):
    yield from _serve("--users", users_file)


@pytest.fixture(scope="session")
def tls_users_server(pki, users_file):
    yield from _serve("--tls-cert", pki("server.pem"), "--tls-key", pki("server.key"), "--users", users_file)


def _expected(first, last):
    return list(range(first, last + 1))


@pytest.mark.parametrize("address", ["{}", "tls://{}"])
def test_tls_walk_returns_the_crefs(tls_server, pki, address):
    crefs = qorxn.walk(address.format(tls_server), "range", 1, 50000, batch=4096, tls=True, tls_ca=pki("ca.pem"))
    assert list(crefs) == _expected(1, 50000)


def test_tls_batches_and_walk_object_take_the_keywords(tls_server, pki):
    got = [list(b) for b in qorxn.batches(tls_server, "range", 1, 30, batch=10, tls_ca=pki("ca.pem"))]
    assert got == [_expected(1, 10), _expected(11, 20), _expected(21, 30)]
    with qorxn.Walk([tls_server, tls_server], "range", 1, 2000, split=True, ordered=True, batch=300,
                    tls_ca=pki("ca.pem")) as w:
        assert list(w.read_all()) == _expected(1, 2000)


def test_tls_settings_hold_for_their_walk_alone(tls_server, server, pki):
    # A plain walk between two TLS walks, and a TLS walk alive while a plain one runs.
    with qorxn.Walk(tls_server, "range", 1, 100, batch=10, tls_ca=pki("ca.pem")) as w:
        assert list(next(w)) == _expected(1, 10)
        assert list(qorxn.walk(server, "range", 1, 100)) == _expected(1, 100)
        assert list(w.read_all()) == _expected(11, 100)
    with pytest.raises(qorxn.ServerError, match="speaks only TLS"):
        qorxn.walk(tls_server, "range", 1, 10, timeout=5)


@pytest.mark.parametrize("case", ["unknown CA", "system CAs", "wrong name"])
def test_tls_failure_names_the_server(tls_server, elsewhere_server, pki, case):
    address, options, reason = {
        "unknown CA": (tls_server, {"tls_ca": pki("other-ca.pem")}, "is not signed by a trusted CA"),
        "system CAs": ("tls://" + tls_server, {}, "is not signed by a trusted CA"),
        "wrong name": (elsewhere_server, {"tls_ca": pki("ca.pem")}, "is not for 127.0.0.1"),
    }[case]
    with pytest.raises(qorxn.Error) as caught:
        qorxn.walk(address, "range", 1, 10, **options)
    message = str(caught.value)
    assert caught.value.server == address
    assert message.startswith(address + ": ")
    assert "\n" not in message
    assert message.endswith("the server's certificate " + reason)


def test_tls_plain_server_is_told(server, pki):
    with pytest.raises(qorxn.Error, match="does not speak TLS") as caught:
        qorxn.walk(server, "range", 1, 10, tls_ca=pki("ca.pem"))
    assert caught.value.server == server
    assert server in str(caught.value)


def test_client_certificate_walks(client_cert_server, pki):
    crefs = qorxn.walk(client_cert_server, "range", 1, 1000, tls_ca=pki("ca.pem"), tls_cert=pki("client.pem"),
                       tls_key=pki("client.key"))
    assert list(crefs) == _expected(1, 1000)


def test_client_certificate_missing_is_refused(client_cert_server, pki):
    with pytest.raises(qorxn.Error) as caught:
        qorxn.walk(client_cert_server, "range", 1, 10, tls_ca=pki("ca.pem"), timeout=5)
    assert caught.value.server == client_cert_server


@pytest.mark.parametrize("fixture", ["users_server", "tls_users_server"])
def test_user_with_the_right_password_walks(request, pki, fixture):
    address = request.getfixturevalue(fixture)
    options = {"tls_ca": pki("ca.pem")} if fixture == "tls_users_server" else {}
    crefs = qorxn.walk(address, "range", 1, 20000, user="bob", password=PASSWORD, **options)
    assert list(crefs) == _expected(1, 20000)


def test_password_from_the_environment(users_server, monkeypatch):
    monkeypatch.setenv("XN_PASSWORD", PASSWORD)
    assert list(qorxn.walk(users_server, "range", 1, 10, user="bob")) == _expected(1, 10)


@pytest.mark.parametrize("user,password", [("bob", "wrong"), ("mallory", PASSWORD)])
def test_refused_authentication_raises(users_server, capfd, user, password):
    with pytest.raises(qorxn.AuthenticationError) as caught:
        qorxn.walk(users_server, "range", 1, 10, user=user, password=password)
    assert isinstance(caught.value, qorxn.ServerError)
    assert caught.value.server == users_server
    assert str(caught.value) == "%s: authentication failed for user '%s' at %s" % (users_server, user, users_server)
    out, err = capfd.readouterr()
    assert password not in out + err


def test_wrong_password_from_the_environment_raises(users_server, monkeypatch):
    monkeypatch.setenv("XN_PASSWORD", "not it")
    with pytest.raises(qorxn.AuthenticationError):
        qorxn.walk(users_server, "range", 1, 10, user="bob")


def test_no_user_on_a_server_with_users_is_refused(users_server):
    with pytest.raises(qorxn.AuthenticationError, match="authentication required") as caught:
        qorxn.walk(users_server, "range", 1, 10)
    assert caught.value.server == users_server


@pytest.mark.parametrize("options,text", [
    ({"tls_cert": "client.pem"}, "tls_cert and tls_key"),
    ({"tls_key": "client.key"}, "tls_cert and tls_key"),
    ({"password": "x"}, "password needs user"),
    ({"user": ""}, "user must not be empty"),
    ({"user": "bob"}, "no password for user 'bob'"),
])
def test_bad_keywords_raise_at_once(monkeypatch, stopped_server, options, text):
    # Nothing listens at the address: a ValueError shows the walk never tried.
    monkeypatch.delenv("XN_PASSWORD", raising=False)
    for call in (qorxn.walk, qorxn.Walk):
        with pytest.raises(ValueError, match=text):
            call(stopped_server, "range", 1, 10, **options)
    with pytest.raises(ValueError, match=text):
        next(qorxn.batches(stopped_server, "range", 1, 10, **options))


def test_unreadable_tls_file_raises_error(server, tmp_path):
    with pytest.raises(qorxn.Error) as caught:
        qorxn.walk(server, "range", 1, 10, tls_ca=str(tmp_path / "missing.pem"))
    assert not isinstance(caught.value, qorxn.ServerError)
    assert str(caught.value).startswith("tls: ")
