"""What the real program prints and sends, written once for every Python and
shell check that holds it to the byte. The C++ tests hold the same texts in
tests/support/TestData.cpp; change both together."""

BANNER = ("Pellmoor v1.1 -Multithreaded\r\n"
          "Created by The Pellmoor Team (team@pellmoor.example)\r\n"
          "\r\n")

# The last of the three socket steps of a start that listens on port 80.
LISTENING = "Socket.Listen() OK!\r\n"

# The banner, then the three socket steps of a start that listens on port 80.
START_OUTPUT = BANNER + "Socket.Create() OK!\r\nSocket.Bind( 80 ) OK!\r\n" + LISTENING

# What every not-found line starts with.
NOT_FOUND_START = "File not found '"


# The greeting page's title, as a browser shows it.
GREETING_TITLE = "Post Test"


def greeting_heading(name):
    """The greeting page's heading for the form field name, as a browser shows it."""
    return "Hej '%s'!" % name


def greeting(name):
    """The page a POST gets for the form field name, as bytes."""
    return ("<html><head><title>" + GREETING_TITLE + "</title></head><body><center>\r\n"
            "<h2>" + greeting_heading(name) + "</h2>\r\n"
            "</center></body></html>\r\n").encode("latin-1")


def not_found(path):
    """The console line of a GET that finds no file at path ("data/x.html")."""
    return NOT_FOUND_START + path + "'.\r\n"
