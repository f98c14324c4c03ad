#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// Names and hints of the configuration bits as the editors label them.
#include <array>

namespace brevon::ui {

struct BitLabel {
    const char* name;  // shown as "- " + name; nullptr for an unused bit
    const char* hint;
};

using BitLabels = std::array<BitLabel, 8>;

// These names belong to config1 of a password row: ChooseSessionPassword tests BRVNPC0_TOKEN there
// and prefers a row without it.
inline constexpr BitLabels kPasswordBits1 = {{
    {"BRVNPC0_TOKEN", "Hasło może być zaproponowane przez Token"},
    {"BRVNPC0_PASS_WRITE", "Hasło może zostać użyte podczas zapisu do tablicy haseł"},
    {"BRVNPC0_PASS_CONFIG", "Hasło może być użyte podczas zapisu do tablicy konfiguracji haseł"},
    {"BRVNPC0_MEM_READ", "Hasło może być użyte podczas odczytu pamięci"},
    {"BRVNPC0_MEM_WRITE", "Hasło może być użyte podczas zapisu do pamięci"},
    {"BRVNPC0_ENCRYPT", "Hasło może być użyte podczas szyfrowania bloku danych"},
    {"BRVNPC0_DECRYPT", "Hasło może być użyte podczas rozszyfrowywania bloku danych"},
    {"BRVNPC0_DEC_WRITE", "Hasło może być użyte podczas rozszyfrowywania z zapisem bloku danych"},
}};

// The first six rows say what the password may be used for, the last two whether the password and
// its configuration can themselves be written.
inline constexpr BitLabels kPasswordBits2 = {{
    {"BRVNPC1_CNT_READ", "Hasło może być użyte podczas odczytu z tablicy liczników"},
    {"BRVNPC1_CNT_WRITE", "Hasło może być użyte podczas zapisu do tablicy liczników"},
    {"BRVNPC1_CNT_CONFIG", "Hasło może być użyte podczas zapisu do tablicy konfiguracji liczników"},
    {"BRVNPC1_ENCRYPT_PASS", "Hasło może być użyte do zaszyfrowania bloku danych"},
    {"BRVNPC1_DECRYPT_PASS", "Hasło może być użyte do rozszyfrowania bloku danych"},
    {"BRVNPC1_CNT_ENCRYPT_PASS", "Hasło może być użyte do zaszyfrowania wartości odczytanej z licznika"},
    {"BRVNPC1_WRITE_ENABLED", "Możliwy zapis hasła"},
    {"BRVNPC1_CONFIG_ENABLED", "Możliwy zapis konfiguracji hasła"},
}};

inline constexpr BitLabels kCounterBits1 = {{
    {"BRVNCC0_WRITE", "Możliwy zapis do licznika"},
    {"BRVNCC0_READ", "Mozliwy odczyt licznika"},
    {"BRVNCC0_INC_READ", "Mozliwa operacja zwiększenia i odczytania licznika"},
    {"BRVNCC0_DEC_READ", "Mozliwa operacja zmniejszenia i odczytania licznika"},
    {"BRVNCC0_INC_ENCRYPT_READ", "Możliwa operacja zwiększenia, zaszyfrowania i odczytania licznika"},
    {"BRVNCC0_STOP_AT_ZERO", "Włączone blokowanie licznika po osiagnięciu wartości zero"},
    {"BRVNCC0_NVMEM_READ", "Zliczanie odczytów pamięci nieulotnej"},
    {"BRVNCC0_NVMEM_WRITE", "Zliczanie zapisów do pamięci nieulotnej"},
}};

// Five empty rows hold indexes 2 to 6 so that BRVNCC1_CONFIG_ENABLED stays at index 7. A new bit
// replaces one of them; inserting a row would shift the rest.
inline constexpr BitLabels kCounterBits2 = {{
    {"BRVNCC1_PASS", "Zliczanie szyfrowania i rozszyfrowywania hasłem"},
    {"BRVNCC1_NVMEM_DECRYPT_WRITE", "Zliczanie zapisu z deszyfrowaniem hasłem"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {"BRVNCC1_CONFIG_ENABLED", "Możliwy zapis konfiguracji licznika"},
}};

// Already has the leading dash that a name is given when shown, so it is used as it stands.
inline constexpr const char* kUnusedBitText = "- Nie używany";

}  // namespace brevon::ui
