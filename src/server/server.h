// The bundled message server.
#pragma once
