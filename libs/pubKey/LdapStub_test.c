/* A stand-in for the LDAP client library in the binding tests: every name
   the binding looks for, less the one that the build leaves out
   (LDAPSTUB_NO_SASL or LDAPSTUB_NO_TLS). None of them is ever called but
   ldap_get_option, which reports that it has no information. */
#define STUB(name) \
  int name(void) { \
    return -1;     \
  }
STUB(ldap_err2string)
STUB(ldap_first_attribute)
STUB(ldap_first_message)
STUB(ldap_get_dn)
STUB(ldap_get_option)
STUB(ldap_get_values_len)
STUB(ldap_initialize)
STUB(ldap_memfree)
STUB(ldap_msgfree)
STUB(ldap_msgtype)
STUB(ldap_next_attribute)
STUB(ldap_next_message)
STUB(ldap_parse_reference)
STUB(ldap_parse_result)
STUB(ldap_result)
STUB(ldap_sasl_bind_s)
STUB(ldap_sasl_interactive_bind_s)
STUB(ldap_search_ext)
STUB(ldap_set_option)
#ifndef LDAPSTUB_NO_TLS
STUB(ldap_start_tls_s)
#endif
STUB(ldap_unbind)
STUB(ldap_value_free)
STUB(ldap_value_free_len)
STUB(ber_free)
#ifndef LDAPSTUB_NO_SASL
STUB(sasl_version)
#endif
