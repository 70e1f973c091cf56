// The fuzz targets' fixed OpenPGP key, shared so that seeds made once serve them all.
#pragma once

namespace vesk::fuzz {

// A throwaway key of the usual shape (Ed25519 primary, X25519 subkey, no
// passphrase), fixed so that the seeds can be addressed to it and signed by it.
constexpr char kPublic[] =
    "xjMEayDaCBYJKwYBBAHaRw8BAQdA7u6s0vA9y+sqNSRAIJr3RiRdq585rSdg1BZwShGuBlrNC25hbWUgPG1haWw+wpEEExYI"
    "ADkFAmsg2ggCGwMECwkIBwUVCAoJCwQWAgMBAh4BAheAAhkBFiEEVc17f5lz4pPGkvZtt3DHEfSXpGsACgkQt3DHEfSXpGsb"
    "wAD8C6moU7L1kzMJUjAQD44M2sOxDUachpayRcTJNVJneWcBAJMDevf1UdGa7vgXJ027tbTjCNxC7LY+4bVdVLGNSqUIzjgE"
    "ayDaCBIKKwYBBAGXVQEFAQEHQGPdsrvk6NeSuuhPg36rV55DW3EuN6tqSj/IF5AlRnF+AwEKCcJ4BBgWCAAgBQJrINoIAhsM"
    "FiEEVc17f5lz4pPGkvZtt3DHEfSXpGsACgkQt3DHEfSXpGtujQD+M6w/KbR+BFkX456My0700/45LOqFtrC0ep8sq57obAYA"
    "/RH3O1yD/DrX5m6hYQN3/PMec1wuQnXV47aViV59beYE";
constexpr char kPrivate[] =
    "xVcEayDaCBYJKwYBBAHaRw8BAQdA7u6s0vA9y+sqNSRAIJr3RiRdq585rSdg1BZwShGuBloAAPd0MnSRJkLlB4nekF/wSXYh"
    "sVrFpndts7Xgzk1bRFWVEGLNC25hbWUgPG1haWw+wpEEExYIADkFAmsg2ggCGwMECwkIBwUVCAoJCwQWAgMBAh4BAheAAhkB"
    "FiEEVc17f5lz4pPGkvZtt3DHEfSXpGsACgkQt3DHEfSXpGsbwAD8C6moU7L1kzMJUjAQD44M2sOxDUachpayRcTJNVJneWcB"
    "AJMDevf1UdGa7vgXJ027tbTjCNxC7LY+4bVdVLGNSqUIx10EayDaCBIKKwYBBAGXVQEFAQEHQGPdsrvk6NeSuuhPg36rV55D"
    "W3EuN6tqSj/IF5AlRnF+AwEKCQAA/1sJ7GQ7yb5aDuqeOn0V8umm7yQDh4FvE+d0xL6imAS4ESXCeAQYFggAIAUCayDaCAIb"
    "DBYhBFXNe3+Zc+KTxpL2bbdwxxH0l6RrAAoJELdwxxH0l6Rrbo0A/jOsPym0fgRZF+OejMtO9NP+OSzqhbawtHqfLKue6GwG"
    "AP0R9ztcg/w61+ZuoWEDd/zzHnNcLkJ11eO2lYlefW3mBA==";

}  // namespace vesk::fuzz
